// The self-update stage, followed for the whole life of the interface (a change of language does
// not touch it): the "tesk-self-update" events, and one read of the stage once the subscription is
// in place, which yields to any event that came before its answer.
import { listenWhile, type StoreContext } from './state';

export class SelfUpdate {
  private readonly stops: (() => void)[] = [];

  constructor(private readonly ctx: StoreContext) {}

  watch(): void {
    const { backend } = this.ctx;
    let eventArrived = false;
    void listenWhile(backend, () => !this.ctx.disposed, this.stops, 'tesk-self-update', (stage) => {
      eventArrived = true;
      this.ctx.update({ updateStage: stage });
    }).then((ready) => {
      if (!ready) return;
      backend.invoke('get_tesk_update_status').then(
        (stage) => {
          if (!eventArrived) this.ctx.update({ updateStage: stage });
        },
        () => {},
      );
    });
  }

  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
  }
}
